// gl_rsurf.cpp - the world surfaces' variables and commands, and the model
// slot operations that loaders store: the passes, water planes, and the light
// and shadow callbacks.
#include "render/gl_rsurf.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "core/cmd.h"
#include "core/cvar.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_maptextures.h"
#include "render/r_material.h"
#include "render/r_meshqueue.h"
#include "render/r_modelsurfaces.h"
#include "render/r_screentargets.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightdraw.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_sidemask.h"
#include "render/r_shadow_volume.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface.h"
#include "render/r_vec3.h"
#include "render/r_water.h"
#include "render/r_worldvis.h"

// Turns lists of a model's surfaces into draws for the passes, real-time lighting and shadows.
// R_Mod_SetSurfaceSlots hangs most of these functions on a model, and the pass functions mainly
// choose flags for R_Model_DrawSurfaces. The compile callbacks write meshes into
// r_shadow_compilingrtlight, while the draw callbacks work on the current light and rewind the
// frame data they use. They share r_surface, r_model_batch and the triangle marks in
// r_shadow_volume, so marks are reset before they are gathered, and the entity must already be
// active in r_surface where its positions are read.
constinit cvar_t r_ambient = {0, "r_ambient", "0", "brightens map, value is 0-128"};
constinit cvar_t r_z3bsp_renderskydepth = {0, "r_z3bsp_renderskydepth", "0",
                                           "sky surfaces of third-format maps write depth (the fog colour "
                                           "when no sky is drawn)"};

namespace {

// A surface qualifies when one of these bits is set, so the mask is tested for a nonzero result
// and not for equality.
constexpr std::uint32_t R_MODEL_WATERFLAGS =
    MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFRACT | MATERIALFLAG_REFLECT | MATERIALFLAG_CAMERA;
// Room the compiled meshes start with; they grow by chaining further meshes.
constexpr int R_MODEL_COMPILEDMESHROOM = 32768;

// Shared by the shadow-map and light drawing, which never nest.
const model_surface_t *r_model_batch[R_MODEL_MAXBATCH];

// A number at or past vis_surfaces counts as not visible. The bound is tested first so that the
// array is not read there.
bool R_Model_WorldSurfaceVisible(int number)
{
    return number < r_refdef.vis_surfaces && r_refdef.world_surface_visible[number];
}

// How far volumes reach: the radius along a direction; from a point light
// far enough to pass the whole model.
float R_Model_ProjectDistance(const model_t *m, const float *direction, float radius)
{
    // For example, with a model radius of 1000, a light radius of 300 and r_shadow_projectdistance
    // at 100, a point light gets 2 * 1000 + 300 + 100 = 2400, and a light with a direction gets
    // 300.
    return direction ? radius : 2 * m->radius + radius + r_shadow_projectdistance.value;
}

// The flag is read from the texture that resolving returns, not from the one passed in. The
// compile functions test basematerialflags instead.
bool R_Model_CastsShadow(texture_t *t)
{
    return !(R_Texture_ResolveCurrent(t)->currentmaterialflags & MATERIALFLAG_NOSHADOW);
}

// Pairs with R_Model_FinishCompiledMesh, which must be given this mesh and whose result replaces
// the pointer. Both name the same memory pool.
shadowmesh_t *R_Model_BeginCompiledMesh()
{
    return Mod_ShadowMesh_Begin(r_main_mempool, R_MODEL_COMPILEDMESHROOM, R_MODEL_COMPILEDMESHROOM, nullptr, nullptr,
                                nullptr, false, false, true);
}

shadowmesh_t *R_Model_FinishCompiledMesh(shadowmesh_t *mesh)
{
    return Mod_ShadowMesh_Finish(r_main_mempool, mesh, false, false, true);
}

// The arguments are added to the view's shadow offset, so passing 0, 0 goes back to the plain
// shadow offset.
void R_Model_SetShadowPolygonOffset(float factor, float offset)
{
    GL_PolygonOffset(r_refdef.shadow_offset_factor + factor, r_refdef.shadow_offset_units + offset);
}

// The volume of the listed casters from the model's shadow mesh.
void R_Model_ShadowMeshVolume(const model_t *m, const float *origin, const float *direction, float projectdistance,
                              int numsurfaces, const int *surfacelist, const float *lightmins, const float *lightmaxs)
{
    const shadowmesh_t *shadow = m->brush.shadowmesh;
    // Marks add up over the surfaces below, so they are cleared once before the loop, with room
    // for the triangles of the mesh they index.
    R_Shadow_ResetTriangleMarks(shadow->numtriangles);
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t &surf = m->data_surfaces[surfacelist[i]];
        // The shadow mesh has its own triangle numbering, hence num_firstshadowmeshtriangle here,
        // where the render mesh version uses num_firsttriangle.
        if (R_Model_CastsShadow(surf.texture))
            R_Shadow_MarkVolumeTriangles(surf.num_firstshadowmeshtriangle, surf.num_triangles, shadow->vertex3f,
                                         shadow->element3i, origin, direction, lightmins, lightmaxs, surf.mins,
                                         surf.maxs);
    }
    // One call after the loop takes the marks of the listed casters together, instead of building
    // a volume per surface.
    R_Shadow_Volume(shadow->numverts, shadow->numtriangles, shadow->vertex3f, shadow->element3i, shadow->neighbor3i,
                    origin, projectdistance, direction, r_shadow_volume.nummarks, r_shadow_volume.marklist);
}

// The same from the render mesh at the current entity's vertex positions.
void R_Model_RenderMeshVolume(const model_t *m, const float *origin, const float *direction, float projectdistance,
                              int numsurfaces, const int *surfacelist, const float *lightmins, const float *lightmaxs)
{
    const model_mesh_t &mesh = m->surfmesh;
    // These positions belong to whichever entity r_surface was last set up for, so the caller must
    // have activated the entity that owns this model.
    const float *positions = r_surface.positions.data;
    R_Shadow_ResetTriangleMarks(mesh.num_triangles);
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t &surf = m->data_surfaces[surfacelist[i]];
        // Unlike the shadow mesh version, this leaves the resolved texture in
        // r_surface.current_texture, so the last listed surface's texture remains there
        // afterwards.
        r_surface.current_texture = R_Texture_ResolveCurrent(surf.texture);
        if (!(r_surface.current_texture->currentmaterialflags & MATERIALFLAG_NOSHADOW))
            R_Shadow_MarkVolumeTriangles(surf.num_firsttriangle, surf.num_triangles, positions, mesh.data_element3i,
                                         origin, direction, lightmins, lightmaxs, surf.mins, surf.maxs);
    }
    R_Shadow_Volume(mesh.num_vertices, mesh.num_triangles, positions, mesh.data_element3i, mesh.data_neighbor3i, origin,
                    projectdistance, direction, r_shadow_volume.nummarks, r_shadow_volume.marklist);
}

// Draws one batch of shadow-map casters from the current material.
void R_Model_DrawCasterBatch(int count)
{
    // A reference and not a copy: the batch count and positions read below must be those present
    // after R_Batch_PrepareVertices has run.
    const surface_state_t &s = r_surface;
    // Two-sided materials turn culling off with 0, so both faces cast. The caller must have set
    // current_texture for this batch.
    GL_CullFace(s.current_texture->currentmaterialflags & MATERIALFLAG_TWOSIDED ? 0 : r_refdef.view.cull_normal);
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_MULTIDRAW, count, r_model_batch);
    R_Mesh_PrepareVertices_Vertex3f(s.batch_vertex_count, s.batch_positions.data, s.batch_positions.buffer,
                                    s.batch_positions.offset);
    R_Batch_Draw();
}

void R_Model_CountShadowTriangles(int triangles)
{
    // Triangles drawn through R_Model_DrawShadowMap count both in the total and in the dynamic
    // share.
    r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES] += triangles;
    r_refdef.counters[R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES] += triangles;
}

// One run of surfaces sharing a texture, lit by the current light: blended
// ones through the mesh queue, the others at once.
void R_Model_LightRun(int count, const model_surface_t *const *run)
{
    // The first surface's texture stands for the whole run, so a run must hold at least one
    // surface and must not mix textures.
    texture_t *t = R_Texture_ResolveCurrent(run[0]->texture);
    r_surface.current_texture = t;
    const std::uint32_t flags = t->currentmaterialflags;
    // A surface is lit when it has the wall flag and lacks the flag that refuses real-time light.
    if (!(flags & MATERIALFLAG_WALL) || flags & MATERIALFLAG_NOREALTIMELIGHT)
        return;
    // Water views do not show the surfaces they are rendered for.
    if (flags & R_MODEL_WATERFLAGS && r_fb.water.rendering_views)
        return;
    // Blended surfaces are queued even while the prepass is in use, whereas opaque ones are then
    // not drawn here. The queued draws come back through the callback, which sets up the light
    // again.
    if (flags & (MATERIALFLAG_BLENDED | MATERIALFLAG_NODEPTHTEST))
        R_Surfaces_QueueTransparentDraws(count, run, R_Model_DrawLightTransparent_Callback);
    else if (!r_shadow.prepass_inuse)
        R_Shadow_RenderLighting(count, run);
}

void R_Model_LightBatch(int count)
{
    for (int i = 0; i < count;) {
        // The run length is capped by what is left of the batch. With five surfaces and runs of 2
        // and 3, i goes 0, 2, 5 and the loop ends.
        const int n = R_Surfaces_RunLength(r_model_batch + i, count - i, count - i, false);
        R_Model_LightRun(n, r_model_batch + i);
        i += n;
    }
}

}  // namespace

void R_WorldSurfaces_Init()
{
    // Four of these variables are defined elsewhere and are registered here together with the two
    // defined above.
    for (cvar_t *var : {&r_ambient, &r_lockpvs, &r_lockvisibility, &r_useportalculling, &r_usesurfaceculling,
                        &r_z3bsp_renderskydepth})
        Cvar_RegisterVariable(var);
    Cmd_AddConsoleCommand("r_replacemaptexture", R_MapTextures_Replace_f,
                          "override a map texture for testing purposes");
    Cmd_AddConsoleCommand("r_listmaptextures", R_MapTextures_List_f, "list all textures used by the current map");
}

void R_Model_DrawSky(render_entity_t *ent)
{
    // Differs from R_Model_Draw in the first flag alone, which selects the sky surfaces.
    R_Model_DrawSurfaces(ent, true, true, false, false, false);
}

void R_Model_Draw(render_entity_t *ent)
{
    R_Model_DrawSurfaces(ent, false, true, false, false, false);
}

void R_Model_DrawDepth(render_entity_t *ent)
{
    const model_t *m = ent->model;
    // Animated meshes are left out of this pass, and the return comes before GL state is touched.
    if (!m || m->surfmesh.isanimated)
        return;
    // With colour writes off and depth writes on, the draws below leave their mark in the depth
    // buffer alone.
    GL_ColorMask(0, 0, 0, 0);
    GL_Color(1, 1, 1, 1);
    GL_DepthTest(1);
    GL_BlendFunc(GL_ONE, GL_ZERO);
    GL_DepthMask(1);
    R_Model_DrawSurfaces(ent, false, false, true, false, false);
    // The view's colour mask is put back with alpha writes on. The depth and blend settings made
    // above stay in force for whatever is drawn next.
    const int *mask = r_refdef.view.channel_mask;
    GL_ColorMask(mask[0], mask[1], mask[2], 1);
}

void R_Model_DrawDebug(render_entity_t *ent)
{
    R_Model_DrawSurfaces(ent, false, false, false, true, false);
}

void R_Model_DrawPrepass(render_entity_t *ent)
{
    R_Model_DrawSurfaces(ent, false, true, false, false, true);
}

void R_Model_AddWaterPlanes(render_entity_t *ent)
{
    const model_t *m = ent->model;
    if (!m)
        return;
    // The entity has to be active before planes are queued, because queuing a plane reads the
    // current entity.
    R_SurfState_ActivateModelEntity(ent, true, false, false);
    // The planes take their camera entity from the current entity through
    // the material: the world's number is 0, a client-game entity's its own.
    const bool world = ent == r_refdef.scene.world_entity;
    // A model covers a range of data_surfaces, and i indexes the whole array: a first surface of
    // 120 and a count of 30 visit 120 to 149.
    const int end = m->firstmodelsurface + m->nummodelsurfaces;
    for (int i = m->firstmodelsurface; i < end; ++i) {
        const model_surface_t *surf = m->data_surfaces + i;
        // The visibility table is indexed by the world's surface numbers, so it is consulted for
        // the world entity and skipped for others.
        if (surf->texture->basematerialflags & R_MODEL_WATERFLAGS && (!world || R_Model_WorldSurfaceVisible(i)))
            R_Water_QueuePlane(surf);
    }
    // Leaves no entity current, so code that relies on r_surface must activate its own entity
    // again.
    r_surface.entity = nullptr;
}

void R_Model_CompileShadowVolume(render_entity_t *ent, const float *relativelightorigin,
                                 const float *relativelightdirection, float lightradius, int numsurfaces,
                                 const int *surfacelist)
{
    const model_t *m = ent->model;
    rt_light_t *light = r_shadow_compilingrtlight;
    if (!m || !light)
        return;
    const shadowmesh_t *shadow = m->brush.shadowmesh;
    // Without neighbour data no volume can be built, and the light's z-fail chain is left as it
    // was.
    if (!shadow || !shadow->neighbor3i)
        return;
    const float projectdistance = R_Model_ProjectDistance(m, relativelightdirection, lightradius);
    light->static_meshchain_shadow_zfail = R_Model_BeginCompiledMesh();
    // R_Shadow_Volume appends to the compiling light's mesh instead of drawing.
    R_Shadow_ResetTriangleMarks(shadow->numtriangles);
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t &surf = m->data_surfaces[surfacelist[i]];
        // Casting is decided by the base flags here, not by the currently resolved texture as in
        // the drawn volumes. Triangles are culled against the light's own box.
        if (!(surf.texture->basematerialflags & MATERIALFLAG_NOSHADOW))
            R_Shadow_MarkVolumeTriangles(surf.num_firstshadowmeshtriangle, surf.num_triangles, shadow->vertex3f,
                                         shadow->element3i, relativelightorigin, relativelightdirection,
                                         light->cullmins, light->cullmaxs, surf.mins, surf.maxs);
    }
    R_Shadow_Volume(shadow->numverts, shadow->numtriangles, shadow->vertex3f, shadow->element3i, shadow->neighbor3i,
                    relativelightorigin, projectdistance, relativelightdirection, r_shadow_volume.nummarks,
                    r_shadow_volume.marklist);
    // The chain must be finished after the volume has been appended, and the returned pointer is
    // the one to keep.
    light->static_meshchain_shadow_zfail = R_Model_FinishCompiledMesh(light->static_meshchain_shadow_zfail);
}

void R_Model_DrawShadowVolume(render_entity_t *ent, const float *relativelightorigin,
                              const float *relativelightdirection, float lightradius, int numsurfaces,
                              const int *surfacelist, const float *lightmins, const float *lightmaxs)
{
    const model_t *m = ent->model;
    // A model whose box misses the light's box is dropped before frame data is marked, so the mark
    // and the rewind below stay paired.
    if (!m || !R_BoxesTouch(lightmins, lightmaxs, m->normalmins, m->normalmaxs))
        return;
    const shadowmesh_t *shadow = m->brush.shadowmesh;
    // The neighbours must come from the mesh that will be used: the shadow mesh when there is one,
    // otherwise the render mesh.
    if (shadow ? !shadow->neighbor3i : !m->surfmesh.data_neighbor3i)
        return;
    R_FrameData_MarkPosition();
    // Submodels lie on the world's faces; their volumes are pushed back like
    // their surfaces. Entering the stencil mode sets the plain shadow offset,
    // so it is entered first: else the first volume after a mode change would
    // lose the submodel's offset.
    const bool submodel = m->name[0] == '*';
    // Submodels are recognised by a name that starts with an asterisk, such as *3.
    if (submodel) {
        // The mode that shows volumes is kept as it is, and in that mode only the offset changes.
        if (r_shadow.rendermode != LIGHTRENDERMODE_SHOWVOLUMES)
            R_Shadow_BeginStencilVolumes();
        R_Model_SetShadowPolygonOffset(r_polygonoffset_submodel_factor.value, r_polygonoffset_submodel_offset.value);
    }
    if (shadow) {
        R_Model_ShadowMeshVolume(m, relativelightorigin, relativelightdirection,
                                 R_Model_ProjectDistance(m, relativelightdirection, lightradius), numsurfaces,
                                 surfacelist, lightmins, lightmaxs);
    } else {
        // This branch reads vertex positions from r_surface, so they must be this entity's. The
        // shadow mesh branch brings its own vertices and needs no such check.
        assert(r_surface.entity == ent);
        // This distance does not depend on the direction or on r_shadow_projectdistance: a model
        // radius of 50 and a light radius of 200 give 300.
        R_Model_RenderMeshVolume(m, relativelightorigin, relativelightdirection, 2 * m->radius + lightradius,
                                 numsurfaces, surfacelist, lightmins, lightmaxs);
    }
    // Takes the submodel's offset off again, or volumes drawn later in the same mode would inherit
    // it.
    if (submodel)
        R_Model_SetShadowPolygonOffset(0, 0);
    R_FrameData_RewindToMark();
}

void R_Model_CompileShadowMap(render_entity_t *ent, const float *relativelightorigin,
                              const float *relativelightdirection, float, int numsurfaces, const int *surfacelist)
{
    const model_t *m = ent->model;
    rt_light_t *light = r_shadow_compilingrtlight;
    if (!m || !light || !m->brush.shadowmesh)
        return;
    const shadowmesh_t *shadow = m->brush.shadowmesh;
    light->static_meshchain_shadow_shadowmap = R_Model_BeginCompiledMesh();
    R_Shadow_ResetSideMarks(shadow->numtriangles);
    // Counts the casting triangles per cube side over the listed surfaces. The totals go to the
    // mesh building below and then show which sides have no casters.
    int sidetotals[6] = {};
    int receivers = 0;
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t &surf = m->data_surfaces[surfacelist[i]];
        // Surfaces that cast nothing still say which sides receive light.
        const bool casts = !(surf.texture->basematerialflags & MATERIALFLAG_NOSHADOW);
        // Passing null for the totals keeps a non-casting surface out of the caster counts, while
        // the sides it touches still join receivers.
        receivers |= R_Shadow_MarkTriangleSides(surf.num_firstshadowmeshtriangle, surf.num_triangles,
                                                shadow->vertex3f, shadow->element3i, &light->matrix_worldtolight,
                                                relativelightorigin, relativelightdirection, light->cullmins,
                                                light->cullmaxs, surf.mins, surf.maxs, casts ? sidetotals : nullptr);
    }
    R_Shadow_AddSideTrianglesToMesh(shadow->numverts, shadow->numtriangles, shadow->vertex3f, shadow->element3i,
                                    r_shadow_volume.numsides, sidetotals, r_shadow_volume.sidearray,
                                    r_shadow_volume.sidelist);
    light->static_meshchain_shadow_shadowmap = R_Model_FinishCompiledMesh(light->static_meshchain_shadow_shadowmap);
    // The mask can only lose sides here: 63 combined with receivers of 5 leaves sides 0 and 2. An
    // empty surface list clears it entirely.
    light->static_shadowmap_receivers &= receivers;
    // A side without casting triangles loses its bit. If side 2 has none, 1 << 2 = 4 is removed
    // and a mask of 63 becomes 59.
    for (int side = 0; side < 6; ++side)
        if (!sidetotals[side])
            light->static_shadowmap_casters &= ~(1 << side);
}

void R_Model_DrawShadowMap(int side, render_entity_t *ent, const float *, const float *, float, int numsurfaces,
                           const int *surfacelist, const unsigned char *surfacesides, const float *lightmins,
                           const float *lightmaxs)
{
    const model_t *m = ent->model;
    if (!m || !R_BoxesTouch(lightmins, lightmaxs, m->normalmins, m->normalmaxs))
        return;
    R_FrameData_MarkPosition();
    // Side 3 gives 8, the bit looked for in the surface's mask byte.
    const int sidebit = 1 << side;
    // A surface takes part if its mask has this side and its box touches the light's. Without a
    // mask array, the box test alone decides.
    auto reaches = [&](int i) {
        const model_surface_t &surf = m->data_surfaces[surfacelist[i]];
        return (!surfacesides || surfacesides[i] & sidebit) && R_BoxesTouch(surf.mins, surf.maxs, lightmins, lightmaxs);
    };
    for (int i = 0; i < numsurfaces;) {
        const model_surface_t *first = m->data_surfaces + surfacelist[i];
        // The side test is repeated ahead of reaches so that surfaces of other sides are skipped
        // without resolving their texture.
        if (surfacesides && !(surfacesides[i] & sidebit)) {
            ++i;
            continue;
        }
        // R_Model_DrawCasterBatch takes its culling from current_texture, so it is set here before
        // the batch is gathered.
        r_surface.current_texture = R_Texture_ResolveCurrent(first->texture);
        if (r_surface.current_texture->currentmaterialflags & MATERIALFLAG_NOSHADOW || !reaches(i)) {
            ++i;
            continue;
        }
        // Surfaces the side or the box leave out do not end the batch.
        int count = 0, triangles = 0, next = i;
        // The first surface has already passed reaches, so the batch gets at least one entry and
        // next moves past i. With textures A, A, A, B and the second surface out of reach,
        // surfaces 0 and 2 are drawn together and the scan resumes at 3.
        for (; next < numsurfaces && count < R_MODEL_MAXBATCH; ++next) {
            const model_surface_t *surf = m->data_surfaces + surfacelist[next];
            if (!reaches(next))
                continue;
            // Compares the surfaces' own texture pointers, so two textures that resolve to the
            // same one still make separate batches.
            if (surf->texture != first->texture)
                break;
            r_model_batch[count++] = surf;
            triangles += surf->num_triangles;
        }
        R_Model_CountShadowTriangles(triangles);
        R_Model_DrawCasterBatch(count);
        i = next;
    }
    R_FrameData_RewindToMark();
}

void R_Model_DrawLight(render_entity_t *ent, int numsurfaces, const int *surfacelist, const unsigned char *)
{
    const model_t *m = ent->model;
    if (!m)
        return;
    assert(r_surface.entity == ent);
    R_FrameData_MarkPosition();
    const bool world = ent == r_refdef.scene.world_entity;
    // Slices of the list keep r_model_batch from overflowing: 20000 surfaces are handled as 8192,
    // 8192 and 3616. A run of one texture is also cut at a slice's end.
    for (int start = 0; start < numsurfaces; start += R_MODEL_MAXBATCH) {
        const int end = std::min(numsurfaces, start + R_MODEL_MAXBATCH);
        int count = 0;
        // World surfaces outside the view are dropped, so count can fall short of the slice or be
        // 0, in which case R_Model_LightBatch does nothing.
        for (int i = start; i < end; ++i)
            if (!world || R_Model_WorldSurfaceVisible(surfacelist[i]))
                r_model_batch[count++] = m->data_surfaces + surfacelist[i];
        R_Model_LightBatch(count);
    }
    R_FrameData_RewindToMark();
}

void R_Model_DrawLightTransparent_Callback(const void *entity, const rt_light_t *light, int numsurfaces,
                                           const int *surfacelist)
{
    // The local list below has MESHQUEUE_MAXRUN entries, so a longer run would write past its end.
    assert(numsurfaces <= MESHQUEUE_MAXRUN);
    // The queue hands back what R_Model_DrawLight gave it.
    auto *ent = static_cast<render_entity_t *>(const_cast<void *>(entity));
    auto *rtlight = const_cast<rt_light_t *>(light);
    R_FrameData_MarkPosition();
    // By the time queued surfaces are drawn the light that queued them may no longer be current,
    // so the pass, light, mode and entity transform are set up again, in this order, before
    // drawing.
    R_Shadow_BeginLightPass();
    R_Shadow_SetCurrentLight(rtlight);
    R_Shadow_SetupLightingMode(0, 1, rtlight->shadowmapatlassidesize > 0,
                               (ent->render_flags & ENTFLAG_NOSELFSHADOW) != 0);
    R_Shadow_EntityToLightSpace(ent);
    const model_surface_t *list[MESHQUEUE_MAXRUN];
    for (int i = 0; i < numsurfaces; ++i)
        list[i] = ent->model->data_surfaces + surfacelist[i];
    for (int i = 0; i < numsurfaces;) {
        // Grouping into runs here saves resolving the texture per surface, although the surfaces
        // are still drawn singly.
        const int n = R_Surfaces_RunLength(list + i, numsurfaces - i, numsurfaces - i, false);
        r_surface.current_texture = R_Texture_ResolveCurrent(list[i]->texture);
        // One at a time: each was sorted into its own place among the transparent draws.
        for (int k = 0; k < n; ++k)
            R_Shadow_RenderLighting(1, list + i + k);
        i += n;
    }
    // Closes the pass opened above, so each callback leaves no light pass open for the next queued
    // draw.
    R_Shadow_EndLightPass();
    R_FrameData_RewindToMark();
}

void R_Mod_SetSurfaceSlots(model_t *mod)
{
    // The sky and water plane functions are not among these assignments, so a model that needs
    // them must be given them separately.
    mod->Draw = R_Model_Draw;
    mod->DrawDepth = R_Model_DrawDepth;
    mod->DrawDebug = R_Model_DrawDebug;
    mod->DrawPrepass = R_Model_DrawPrepass;
    mod->CompileShadowMap = R_Model_CompileShadowMap;
    mod->DrawShadowMap = R_Model_DrawShadowMap;
    mod->CompileShadowVolume = R_Model_CompileShadowVolume;
    mod->DrawShadowVolume = R_Model_DrawShadowVolume;
    mod->DrawLight = R_Model_DrawLight;
}
