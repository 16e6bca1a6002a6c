// r_shadow_lightdraw.cpp - the world and entities drawn for the current light.
#include "render/r_shadow_lightdraw.h"

#include "core/matrixlib.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_entity.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_volume.h"
#include "render/r_surfstate.h"

namespace {

// The current light's space and origin seen from the current entity.
void R_Shadow_SetSurfaceLightSpace()
{
    surface_state_t &s = r_surface;
    const rt_light_t *rtlight = s.current_rtlight;
    // This product has to come first, because both attenuation matrices below are built from
    // entity_to_light.
    Mat4_Concat(&s.entity_to_light, &rtlight->matrix_worldtolight, &s.matrix);
    Mat4_Concat(&s.entity_to_attenuationxyz, &r_shadow.attenuation_xyz_matrix, &s.entity_to_light);
    Mat4_Concat(&s.entity_to_attenuationz, &r_shadow.attenuation_z_matrix, &s.entity_to_light);
    // The light's origin is given in world space, so the inverse of the entity's matrix brings it
    // into the entity's own space.
    Mat4_TransformPoint(&s.inverse_matrix, rtlight->shadoworigin, s.entity_light_origin);
}

// Every listed surface's shadow-mesh triangles whose bit is set, marked
// for the volume; indices outside the mesh are ignored.
void R_Shadow_MarkWorldShadowTriangles(const model_t *world, const shadowmesh_t *mesh, int numsurfaces,
                                       const int *surfacelist, const unsigned char *trispvs)
{
    // The marks start empty for this mesh. What is appended here is read back by
    // R_Shadow_DrawWorldShadowVolume as r_shadow_volume.nummarks and marklist.
    R_Shadow_ResetTriangleMarks(mesh->numtriangles);
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t &surf = world->data_surfaces[surfacelist[i]];
        const int first = surf.num_firstshadowmeshtriangle;
        // Triangles are numbered within the shadow mesh, and trispvs holds one bit for each:
        // triangle 13 is bit 5 of byte 1 (13 >> 3 and 13 & 7).
        for (int t = first; t < first + surf.num_triangles; ++t)
            if (t >= 0 && t < mesh->numtriangles && (trispvs[t >> 3] & (1 << (t & 7))))
                R_Shadow_AppendMark(t);
    }
}

// The light's z-fail volume built at compilation, drawn as it stands from
// its own buffers; the debug view of the volumes keeps the state it finds.
void R_Shadow_DrawCompiledWorldShadowVolume(const rt_light_t *rtlight)
{
    if (r_shadow.rendermode != LIGHTRENDERMODE_SHOWVOLUMES)
        R_Shadow_BeginStencilVolumes();
    for (const shadowmesh_t *mesh = rtlight->static_meshchain_shadow_zfail; mesh; mesh = mesh->next) {
        r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES] += mesh->numtriangles;
        R_Mesh_PrepareVertices_Vertex3f(mesh->numverts, mesh->vertex3f, mesh->vbo_vertexbuffer,
                                        mesh->vbooffset_vertex3f);
        // Shared by the two passes of the single-face stencil mode and the one pass of the other
        // modes.
        const auto draw = [mesh] {
            R_Mesh_Draw(0, mesh->numverts, 0, mesh->numtriangles, mesh->element3i, mesh->element3i_indexbuffer, 0,
                        mesh->element3s, mesh->element3s_indexbuffer, 0);
        };
        // The stencil changes only where the depth test fails. A pixel with as many decrements as
        // increments returns to its starting value, barring clamping at either end of the range.
        if (r_shadow.rendermode == LIGHTRENDERMODE_ZFAIL_STENCIL) {
            // One stencil face at a time: the back faces first, then the front.
            GL_CullFace(r_shadow.cullface_front);
            R_SetStencil(true, 255, GL_KEEP, GL_DECR, GL_KEEP, GL_ALWAYS, 128, 255);
            draw();
            GL_CullFace(r_shadow.cullface_back);
            R_SetStencil(true, 255, GL_KEEP, GL_INCR, GL_KEEP, GL_ALWAYS, 128, 255);
        }
        // In the single-face mode this is the second pass, with the incrementing state just set.
        // In the other modes it is the mesh's one draw.
        draw();
    }
}

}  // namespace

// The entity is activated first because the light space is computed from the matrix and inverse
// matrix that activation leaves in r_surface.
void R_Shadow_EntityToLightSpace(render_entity_t *ent)
{
    R_SurfState_ActivateModelEntity(ent, true, true, false);
    R_Shadow_SetSurfaceLightSpace();
}

void R_Shadow_DrawEntityLight(render_entity_t *ent)
{
    model_t *model = ent->model;
    // Tested before activation, so a model without the callback leaves the surface state as it
    // was.
    if (!model->DrawLight)
        return;
    R_Shadow_EntityToLightSpace(ent);
    // All the model's surfaces are passed, and no triangle bits, unlike the world's call, which
    // hands over its caller's selection.
    model->DrawLight(ent, model->nummodelsurfaces, model->sortedmodelsurfaces, nullptr);
    r_surface.entity = nullptr;
}

void R_Shadow_DrawEntityShadow(render_entity_t *ent)
{
    R_SurfState_ActivateModelEntity(ent, false, false, false);
    const rt_light_t *rtlight = r_surface.current_rtlight;
    float origin[3], mins[3], maxs[3];
    Mat4_TransformPoint(&r_surface.inverse_matrix, rtlight->shadoworigin, origin);
    // The radius is brought into the entity's units: a light of radius 200 on an entity scaled by
    // 2 reaches 100 units in the model's space.
    const float radius = rtlight->radius / r_surface.matrix_scale;
    // A box around the light's sphere, in the same entity space as origin.
    for (int i = 0; i < 3; ++i) {
        mins[i] = origin[i] - radius;
        maxs[i] = origin[i] + radius;
    }
    model_t *model = ent->model;
    // The current mode decides the kind of caster: a shadow map for the side being rendered,
    // otherwise a shadow volume. A model without the matching callback casts nothing.
    if (r_shadow.rendermode == LIGHTRENDERMODE_SHADOWMAP2D) {
        if (model->DrawShadowMap)
            model->DrawShadowMap(r_shadow.shadowmapside, ent, origin, nullptr, radius, model->nummodelsurfaces,
                                 model->sortedmodelsurfaces, nullptr, mins, maxs);
    } else if (model->DrawShadowVolume) {
        model->DrawShadowVolume(ent, origin, nullptr, radius, model->nummodelsurfaces, model->sortedmodelsurfaces,
                                mins, maxs);
    }
    r_surface.entity = nullptr;
}

void R_Shadow_DrawWorldLight(int numsurfaces, const int *surfacelist, const unsigned char *lighttrispvs)
{
    render_entity_t *world = r_refdef.scene.world_entity;
    model_t *model = r_refdef.scene.world_model;
    if (!numsurfaces || !model || !model->DrawLight)
        return;
    R_SurfState_ActivateModelEntity(world, false, false, false);
    // Called directly here because R_Shadow_EntityToLightSpace would activate the world again with
    // other flags. It needs the activation above to have set the matrices.
    R_Shadow_SetSurfaceLightSpace();
    model->DrawLight(world, numsurfaces, surfacelist, lighttrispvs);
    r_surface.entity = nullptr;
}

void R_Shadow_DrawWorldShadowVolume(int numsurfaces, const int *surfacelist, const unsigned char *trispvs)
{
    render_entity_t *world = r_refdef.scene.world_entity;
    model_t *model = r_refdef.scene.world_model;
    if (!model)
        return;
    const shadowmesh_t *mesh = model->brush.shadowmesh;
    // The edge neighbours come from the shadow mesh when there is one, otherwise from the model's
    // surface mesh. Without them the function returns before any path, the compiled one included.
    if (mesh ? !mesh->neighbor3i : !model->surfmesh.data_neighbor3i)
        return;
    R_SurfState_ActivateModelEntity(world, false, false, false);
    const rt_light_t *rtlight = r_surface.current_rtlight;
    // The compiled volume needs the light to be compiled and both settings on. It covers the whole
    // light, so the surface list and triangle bits go unused on this path.
    if (rtlight->compiled && r_shadow_realtime_world_compile.integer &&
        r_shadow_realtime_world_compileshadow.integer) {
        R_Shadow_DrawCompiledWorldShadowVolume(rtlight);
    } else if (mesh) {
        R_Shadow_MarkWorldShadowTriangles(model, mesh, numsurfaces, surfacelist, trispvs);
        // The extrusion length adds the world's full width, the light's reach and a configured
        // extra: a model radius of 1000, a light radius of 300 and an extra of 500 give 2800.
        const float distance = 2 * model->radius + rtlight->radius + r_shadow_projectdistance.value;
        // The light's origin goes in untransformed, unlike for entities, so the world's model
        // space is taken to be world space.
        R_Shadow_Volume(mesh->numverts, mesh->numtriangles, mesh->vertex3f, mesh->element3i, mesh->neighbor3i,
                        rtlight->shadoworigin, distance, nullptr, r_shadow_volume.nummarks,
                        r_shadow_volume.marklist);
    } else if (model->DrawShadowVolume) {
        model->DrawShadowVolume(world, rtlight->shadoworigin, nullptr, rtlight->radius, numsurfaces, surfacelist,
                                rtlight->cached_cullmins, rtlight->cached_cullmaxs);
    }
    r_surface.entity = nullptr;
}
