// r_decals.cpp - splats clipped into per-entity decal lists once, when they
// land; per frame only aging, culling and one draw per entity remain.
#include "render/r_decals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "client/client.h"
#include "core/mathlib.h"
#include "core/zone.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "render/gl_rmain.h"
#include "render/r_callersurface.h"
#include "render/r_fog.h"
#include "render/r_shader_generic.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"
#include "screen/cl_particles.h"
#include "world/polygon.h"

// Turns queued splats into triangles stored on the entities they hit, then ages and draws those
// triangles. R_DecalSystem_QueueSplat records a splat; R_DecalSystem_ApplyQueuedSplats first ages
// existing decals, then projects each splat onto the world and the entities it touches, clipping
// their triangles to a cube around it. Drawing copies the live, unculled triangles into per-entity
// arrays and issues one draw. Clipping and drawing read vertices from the shared r_surface, so the
// entity has to be activated there first.
void R_SurfState_ActivateModelEntity(render_entity_t *ent, bool wantnormals, bool wanttangents, bool prepass);

// Splats wait here between R_DecalSystem_QueueSplat and R_DecalSystem_ApplyQueuedSplats, which
// empties the queue.
decal_splat_queue_t r_decal_splats;

namespace {

// Materials a mark never lands on: sky, blended, water, refraction and the
// depth-test and depth-range exceptions.
constexpr std::uint32_t DECAL_SKIP_MATERIALFLAGS = 0xe1088;
// Clipping a convex polygon by one plane adds at most one point, so a triangle cut by the cube's
// six planes has at most 3 + 6 = 9.
constexpr int DECAL_CLIP_MAXPOINTS = 9;
constexpr float DECAL_CLIP_EPSILON = 1.0f / 64.0f;
constexpr int DECAL_MAX_ELEMENTS16 = 21845;    // 3 * 21845 is the last index a u16 holds

// The first corner's alpha doubles as the in-use mark: R_DecalSystem_AddDecal sets it to 1, and
// clearing a slot makes it 0. Strength is therefore kept in the colour channels and must not be
// moved into alpha.
bool R_Decal_IsLive(const decal_triangle_t &decal)
{
    return decal.colors[0][3] != 0;
}

// Drawn at all and with depth: an entity whose decals may stay.
bool R_Decal_EntityKeepsDecals(const render_entity_t *ent)
{
    return ent->opacity >= 1 && !(ent->render_flags & ENTFLAG_ADDITIVE);
}

// Whether aging or drawing has work: decals, not hidden by the surface view,
// on an entity still eligible; an ineligible entity loses them here.
bool R_Decal_HasDecalsToKeep(render_entity_t *ent)
{
    decal_system_t *ds = &ent->decals;
    // This comes before the eligibility test, so while the surface view is on, decals are neither
    // aged nor removed here.
    if (!ds->num_decals || r_showsurfaces.integer)
        return false;
    // Stored surface and triangle numbers index the model the decals were made on and mean nothing
    // on another one.
    if (ds->model != ent->model || !R_Decal_EntityKeepsDecals(ent)) {
        R_DecalSystem_Clear(ds);
        return false;
    }
    return true;
}

bool R_Decal_IsMapModel(const model_t *model)
{
    return model->type == mod_brushz1 || model->type == mod_brushz2 || model->type == mod_brushz3;
}

// Each decal needs its record, three vertices of 4 colour, 2 texture and 3 position floats, and
// three indices. The sum has to match the way R_Decal_Grow carves up the block; the 16-bit indices
// come last, after everything with stricter alignment.
std::size_t R_Decal_AllocationSize(int capacity, bool withelements16)
{
    std::size_t n = std::size_t(capacity);
    std::size_t size = n * sizeof(decal_triangle_t) + n * 3 * (4 + 2 + 3) * sizeof(float) + n * 3 * sizeof(int);
    if (withelements16)
        size += n * 3 * sizeof(unsigned short);
    return size;
}

// Reallocates for a larger capacity, keeping the decals; the draw arrays
// are refilled each frame, the elements are the identity list.
void R_Decal_Grow(decal_system_t *ds)
{
    int capacity = ds->max_decals < 8 ? 16 : ds->max_decals * 2;
    // Capacities run 16, 32, 64 and so on. At 16384 the 49152 vertices still fit 16-bit indices;
    // at 32768 they do not, and elements16 becomes null so that drawing depends on the 32-bit
    // list.
    bool withelements16 = capacity <= DECAL_MAX_ELEMENTS16;
    auto *block = static_cast<unsigned char *>(
        Mem_Alloc(cls.level_pool, nullptr, R_Decal_AllocationSize(capacity, withelements16)));
    auto *decals = reinterpret_cast<decal_triangle_t *>(block);
    // Only the decal records are carried over. The old block is then freed, so references into
    // ds->decals taken before a growth are no longer valid.
    if (ds->decals) {
        std::memcpy(decals, ds->decals, std::size_t(ds->max_decals) * sizeof(decal_triangle_t));
        Mem_Free(ds->decals);
    }
    std::size_t vertices = std::size_t(capacity) * 3;
    ds->decals = decals;
    ds->colors = reinterpret_cast<float *>(decals + capacity);
    ds->texcoords = ds->colors + vertices * 4;
    ds->positions = ds->texcoords + vertices * 2;
    ds->elements32 = reinterpret_cast<int *>(ds->positions + vertices * 3);
    ds->elements16 = withelements16 ? reinterpret_cast<unsigned short *>(ds->elements32 + vertices) : nullptr;
    // Decals share no vertices, so index i is simply vertex i, and any leading part of the list
    // draws that many triangles.
    for (std::size_t i = 0; i < vertices; i++) {
        ds->elements32[i] = int(i);
        if (ds->elements16)
            ds->elements16[i] = static_cast<unsigned short>(i);
    }
    ds->max_decals = capacity;
}

// Gives the lowest sequence that may stay. With 250 splats numbered so far and a limit of 100 the
// result is 150, which keeps 150 to 249. The limit counts splats, not triangles, as all triangles
// of a splat share its number. A limit of zero or less keeps just the newest splat.
unsigned int R_Decal_KillSequence()
{
    auto sequence = unsigned(cl.decal_sequence);
    unsigned int keep = cl_decals_max.integer > 0 ? std::min(unsigned(cl_decals_max.integer), sequence) : 1u;
    return sequence - keep;
}

// Moves the last decals into the holes, so the live ones are packed from 0.
void R_Decal_CloseHoles(decal_system_t *ds)
{
    while (ds->num_decals > 0 && !R_Decal_IsLive(ds->decals[ds->num_decals - 1]))
        ds->num_decals--;
    // Starting at free_decal is enough because no hole lies below it; both aging and adding
    // maintain that.
    for (int i = ds->free_decal; i < ds->num_decals; i++) {
        if (R_Decal_IsLive(ds->decals[i]))
            continue;
        // The tail was trimmed, so the last decal is live and can fill the hole. From A, hole, C,
        // D the result is A, D, C: order is not kept, and the vacated slot is cleared so it does
        // not count as live.
        ds->decals[i] = ds->decals[--ds->num_decals];
        ds->decals[ds->num_decals] = {};
        while (ds->num_decals > i && !R_Decal_IsLive(ds->decals[ds->num_decals - 1]))
            ds->num_decals--;
    }
    ds->free_decal = ds->num_decals;
}

// The comparisons include equality, so boxes that merely share a face count as touching.
bool R_Decal_BoxesTouch(const float *mins1, const float *maxs1, const float *mins2, const float *maxs2)
{
    return mins1[0] <= maxs2[0] && maxs1[0] >= mins2[0] && mins1[1] <= maxs2[1] && maxs1[1] >= mins2[1] &&
           mins1[2] <= maxs2[2] && maxs1[2] >= mins2[2];
}

bool R_Decal_SurfaceTakesMarks(const model_surface_t *surface)
{
    const texture_t *texture = surface->texture;
    return !(texture->currentmaterialflags & DECAL_SKIP_MATERIALFLAGS) &&
           !(texture->z3surfaceflags & Z3SURFACEFLAG_NOMARKS);
}

// The cube of half-size localsize about the splat in entity space, and its map onto -1..1.
void R_Decal_BuildFrame(decal_frame_t *frame, const float *localorigin, const float *localnormal, float localsize)
{
    vec3_t angles, forward, right, up;
    // The planes and the projection are both derived from these angles, so the clipped area and
    // the texture mapping line up.
    Angles_FromVectors(angles, localnormal, nullptr, false);
    Angles_ToVectors(angles, forward, right, up);
    const float *axes[3] = {forward, right, up};
    for (int a = 0; a < 3; a++)
        for (int side = 0; side < 2; side++) {
            float *plane = frame->planes[a * 2 + side];
            float sign = side ? -1.0f : 1.0f;
            for (int k = 0; k < 3; k++)
                plane[k] = axes[a][k] * sign;
            // Each plane faces into the cube. For an axis along x, an origin at 100 and a size of
            // 8, the two distances are 92 and -108, which keep x from 92 to 108.
            plane[3] = R_Dot(plane, localorigin) - localsize;
        }
    mat4_t cube;
    Mat4_CreateFromOriginAnglesScale(&cube, localorigin[0], localorigin[1], localorigin[2], angles[0], angles[1],
                                     angles[2], localsize);
    Mat4_InvertSimple(&frame->projection, &cube);
}

// Cuts the triangle by one plane after another, swapping between two buffers because a clip cannot
// write over its input. The output must have room for 9 points; a triangle outside the cube gives
// a count of 0.
void R_Decal_ClipAgainstFrame(const decal_frame_t *frame, const float corners[3][3], float *points, int *numpoints)
{
    float buffer[2][DECAL_CLIP_MAXPOINTS * 3];
    int count = 3;
    std::memcpy(buffer[0], corners, sizeof(float) * 9);
    int from = 0;
    for (const float *plane : frame->planes) {
        count = PolygonF_Clip(count, buffer[from], DECAL_CLIP_MAXPOINTS, buffer[!from], plane[0], plane[1],
                              plane[2], plane[3], DECAL_CLIP_EPSILON);
        // The clipper's count is limited to the buffer's capacity before it is used as an input
        // length or a copy size.
        count = std::min(count, DECAL_CLIP_MAXPOINTS);
        from = !from;
        if (count < 3) {
            *numpoints = 0;
            return;
        }
    }
    std::memcpy(points, buffer[from], sizeof(float) * 3 * std::size_t(count));
    *numpoints = count;
}

// Atlas coordinates and strength of one point inside the cube.
void R_Decal_ShadePoint(const decal_frame_t *frame, const float *point, float *texcoord, float *color)
{
    vec3_t q;
    Mat4_TransformPoint(&frame->projection, point, q);
    const decal_splat_t *splat = frame->splat;
    // Moves the cube coordinate from -1..1 onto the splat's part of the atlas: with s from 0.25 to
    // 0.5, a point in the middle (0) gets 0.375.
    texcoord[0] = splat->texcoords[0] + (splat->texcoords[2] - splat->texcoords[0]) * (q[1] + 1) * 0.5f;
    texcoord[1] = splat->texcoords[1] + (splat->texcoords[3] - splat->texcoords[1]) * (q[2] + 1) * 0.5f;
    // The mark is strongest on the plane through the splat's origin and fades to nothing at the
    // cube's front and back. With depth 0.25, alpha 0.8 and a multiplier of 1 the strength is 0.75
    // * 0.8 = 0.6.
    float f = (1 - std::fabs(q[0])) * splat->color[3] * cl_decals_newsystem_intensitymultiplier.value;
    // Whole triangles of animated models can reach past the cube, where the depth term turns
    // negative; the clamp makes those corners zero.
    f = std::clamp(f, 0.0f, 1.0f);
    color[0] = splat->color[0] * f;
    color[1] = splat->color[1] * f;
    color[2] = splat->color[2] * f;
    color[3] = 1;
}

// The material is checked per triangle because a list from the tree can mix triangles of different
// surfaces.
void R_Decal_TryTriangle(decal_system_t *ds, const decal_frame_t *frame, int triangle, int surfaceindex,
                         bool animated)
{
    const model_surface_t *surface = r_surface.surfaces + surfaceindex;
    if (R_Decal_SurfaceTakesMarks(surface))
        R_DecalSystem_ClipTriangle(ds, frame, triangle, surfaceindex, animated);
}

void R_Decal_TrySurfaceTriangles(decal_system_t *ds, const decal_frame_t *frame, int surfaceindex, bool animated)
{
    const model_surface_t *surface = r_surface.surfaces + surfaceindex;
    for (int t = 0; t < surface->num_triangles; t++)
        R_Decal_TryTriangle(ds, frame, surface->num_firsttriangle + t, surfaceindex, animated);
}

// Prefers the render tree and falls back on the collision tree. Null makes R_Decal_GatherTriangles
// walk the surfaces instead.
const bih_t *R_Decal_TriangleTree(const model_t *model)
{
    if (model->render_bih.numleafs)
        return &model->render_bih;
    if (model->collision_bih.numleafs)
        return &model->collision_bih;
    return nullptr;
}

void R_Decal_GatherTriangles(decal_system_t *ds, const decal_frame_t *frame, const model_t *model,
                             const float *mins, const float *maxs)
{
    bool animated = model->surfmesh.isanimated;
    // An animated model uses neither a tree nor the surface boxes tested below; each of its
    // triangles is clipped in its current pose.
    const bih_t *tree = animated ? nullptr : R_Decal_TriangleTree(model);
    if (tree) {
        int triangles[R_DECAL_MAXTRIANGLES], surfaces[R_DECAL_MAXTRIANGLES];
        int count = BIH_GetTriangleListForBox(tree, R_DECAL_MAXTRIANGLES, triangles, surfaces, mins, maxs);
        // A count above the capacity means the arrays do not hold the full list, so the splat
        // leaves no mark on this model instead of a partial one.
        if (count <= 0 || count > R_DECAL_MAXTRIANGLES)
            return;
        for (int i = 0; i < count; i++)
            R_Decal_TryTriangle(ds, frame, triangles[i], surfaces[i], false);
        return;
    }
    int end = model->firstmodelsurface + model->nummodelsurfaces;
    for (int s = model->firstmodelsurface; s < end; s++) {
        const model_surface_t *surface = model->data_surfaces + s;
        if (animated || R_Decal_BoxesTouch(surface->mins, surface->maxs, mins, maxs))
            R_Decal_TrySurfaceTriangles(ds, frame, s, animated);
    }
}

// With a lifetime of 20 and a fade time of 5, a decal aged 22 is drawn at 1 - 2/5 = 0.6.
// R_DecalSystem_AgeEntity removes it at 25, where this would reach 0. The lower bound avoids
// dividing by a fade time of zero.
float R_Decal_FadeFactor(const decal_triangle_t &decal)
{
    if (decal.lived < cl_decals_time.value)
        return 1;
    return 1 - (decal.lived - cl_decals_time.value) / std::max(0.001f, cl_decals_fadetime.value);
}

bool R_Decal_IsCulled(const render_entity_t *ent, const decal_triangle_t &decal)
{
    // A world decal is skipped with the surface it lies on. The range check comes before the
    // lookup, so a surface number beyond the visibility array counts as visible.
    if (ent == r_refdef.scene.world_entity && r_refdef.world_surface_visible &&
        decal.surface_index < r_refdef.vis_surfaces && !r_refdef.world_surface_visible[decal.surface_index])
        return true;
    // The plane is in entity space and the eye stays in world space, as the
    // stored decals of a moved entity have always been culled.
    return decal.triangle_index < 0 && R_Dot(r_refdef.view.eye, decal.plane) < decal.plane[3];
}

// Appends a live decal to the draw arrays at slot n.
void R_Decal_AppendForDrawing(decal_system_t *ds, const decal_triangle_t &decal, int n, float fade)
{
    // A decal made on an animated model takes its corners from the current pose. If the stored
    // triangle number is out of range, the positions saved on landing are used. r_surface must
    // still hold this entity.
    bool follows = decal.triangle_index >= 0 && decal.triangle_index < r_surface.triangle_count;
    for (int c = 0; c < 3; c++) {
        float *position = ds->positions + (n * 3 + c) * 3;
        if (follows) {
            int vertex = r_surface.elements32.data[decal.triangle_index * 3 + c];
            std::memcpy(position, r_surface.positions.data + vertex * 3, sizeof(float) * 3);
        } else {
            std::memcpy(position, decal.positions[c], sizeof(float) * 3);
        }
        float fog = r_fogstate.enabled ? R_FogFactorAtPoint(position) : 1;
        float *color = ds->colors + (n * 3 + c) * 4;
        // Fade and fog scale the colour towards black, and black leaves the destination unchanged
        // under the blend in R_Decal_DrawArrays. A fogged mark therefore vanishes without adding
        // any fog colour.
        for (int k = 0; k < 3; k++)
            color[k] = decal.colors[c][k] * fade * fog;
        color[3] = 1;
        std::memcpy(ds->texcoords + (n * 3 + c) * 2, decal.texcoords[c], sizeof(float) * 2);
    }
}

void R_Decal_DrawArrays(const render_entity_t *ent, decal_system_t *ds, int drawn)
{
    r_refdef.counters[R_COUNTER_DRAWNDECALS] += drawn;
    R_SurfState_ActivateCustomEntity(&ent->model_to_world, &ent->world_to_model, ent->render_flags,
                                     ent->shader_time_base, 1, 1, 1, 1, ds->num_decals * 3, ds->positions,
                                     ds->texcoords, nullptr, nullptr, nullptr, ds->colors, drawn, ds->elements32,
                                     ds->elements16, false, false);
    R_Mesh_PrepareVertices_Generic_Arrays(drawn * 3, ds->positions, ds->colors, ds->texcoords);
    GL_DepthMask(false);
    GL_DepthRange(0, 1);
    // Decals lie on or very near the surface they mark, so they need an extra offset beyond the
    // surface's own to win the depth test steadily.
    GL_PolygonOffset(r_surface.polygon_factor + r_polygonoffset_decals_factor.value,
                     r_surface.polygon_offset + r_polygonoffset_decals_offset.value);
    GL_DepthTest(true);
    GL_CullFace(0);
    // The destination is multiplied by one minus the decal's colour.
    GL_BlendFunc(GL_ZERO, GL_ONE_MINUS_SRC_COLOR);
    const skin_frame_t *atlas = CL_Particles_DecalAtlas();
    // Without an atlas the white texture stands in, and the marks appear as plain shapes shaded by
    // their vertex colours.
    R_SetupShader_Generic(atlas ? atlas->base_texture : r_texture_white, nullptr, GL_MODULATE, 1, false, false, false);
    R_Mesh_Draw(0, drawn * 3, 0, drawn, ds->elements32, nullptr, 0, ds->elements16, nullptr, 0);
}

// The world entity (when the scene has one), then every entity holding decals.
void R_Decal_AddScenePass(void (*pass)(render_entity_t *))
{
    if (r_refdef.scene.world_entity)
        pass(r_refdef.scene.world_entity);
    for (int i = 0; i < r_refdef.scene.entity_count; i++)
        if (r_refdef.scene.entity_list[i]->decals.num_decals)
            pass(r_refdef.scene.entity_list[i]);
}

} // namespace

void R_DecalSystem_QueueSplat(const float *worldorigin, const float *worldnormal, float r, float g, float b,
                              float a, float s1, float t1, float s2, float t2, float worldsize)
{
    // A splat that arrives when the queue is full is dropped and uses up no sequence number.
    if (!cl_decals_newsystem.integer || r_decal_splats.count >= R_MAX_DECAL_SPLATS)
        return;
    decal_splat_t &splat = r_decal_splats.splats[r_decal_splats.count++];
    std::memcpy(splat.origin, worldorigin, sizeof(float) * 3);
    std::memcpy(splat.normal, worldnormal, sizeof(float) * 3);
    splat.color[0] = r;
    splat.color[1] = g;
    splat.color[2] = b;
    splat.color[3] = a;
    splat.texcoords[0] = s1;
    splat.texcoords[1] = t1;
    splat.texcoords[2] = s2;
    splat.texcoords[3] = t2;
    splat.size = worldsize;
    // Numbers follow the order of queueing, which lets R_Decal_KillSequence tell older splats from
    // newer ones.
    splat.sequence = int(cl.decal_sequence++);
}

// Resets the model pointer and capacity too, so a caller that goes on adding decals must set the
// model again; the next add allocates afresh.
void R_DecalSystem_Clear(decal_system_t *decalsystem)
{
    if (decalsystem->decals)
        Mem_Free(decalsystem->decals);
    *decalsystem = {};
}

void R_DecalSystem_AddDecal(decal_system_t *ds, const float *v0, const float *v1, const float *v2, const float *t0,
                            const float *t1, const float *t2, const float *c0, const float *c1, const float *c2,
                            int triangleindex, int surfaceindex, unsigned int sequence)
{
    // Growing comes before the slot is taken because it moves the array. free_decal is never above
    // num_decals, so the slot is then in range.
    if (ds->num_decals >= ds->max_decals)
        R_Decal_Grow(ds);
    int slot = ds->free_decal;
    ds->num_decals = std::max(ds->num_decals, slot + 1);
    // Finds the next hole, or the end of the list if there is none. With five slots in use, of
    // which 2 and 4 are holes, filling 2 moves free_decal to 4.
    int next = slot + 1;
    while (next < ds->num_decals && R_Decal_IsLive(ds->decals[next]))
        next++;
    ds->free_decal = next;

    decal_triangle_t &decal = ds->decals[slot];
    decal.lived = 0;
    decal.triangle_index = triangleindex;
    decal.surface_index = surfaceindex;
    decal.sequence = sequence;
    const float *corners[3] = {v0, v1, v2}, *texcoords[3] = {t0, t1, t2}, *colors[3] = {c0, c1, c2};
    for (int c = 0; c < 3; c++) {
        std::memcpy(decal.positions[c], corners[c], sizeof(float) * 3);
        decal.texcoords[c][0] = texcoords[c][0];
        decal.texcoords[c][1] = texcoords[c][1];
        std::memcpy(decal.colors[c], colors[c], sizeof(float) * 3);
        decal.colors[c][3] = 1;
    }
    vec3_t a, b;
    for (int k = 0; k < 3; k++) {
        a[k] = v0[k] - v1[k];
        b[k] = v2[k] - v1[k];
    }
    // The normal faces the side from which the corners run clockwise: (1, 0, 0), (0, 0, 0), (0, 1,
    // 0) gives (0, 0, 1). The distance is taken after normalising so that it matches the unit
    // normal.
    R_Cross(a, b, decal.plane);
    Vec3_Normalize(decal.plane);
    decal.plane[3] = R_Dot(decal.plane, v0);
}

void R_DecalSystem_ClipTriangle(decal_system_t *ds, const decal_frame_t *frame, int triangleindex,
                                int surfaceindex, bool animated)
{
    const int *e = r_surface.elements32.data + triangleindex * 3;
    float corners[3][3];
    for (int c = 0; c < 3; c++) {
        const float *p = r_surface.positions.data + e[c] * 3;
        std::memcpy(corners[c], p, sizeof(float) * 3);
        // Corners are moved along their vertex normals by the bias, which lifts the mark off the
        // surface. Without normals they stay on it.
        if (r_surface.normals.data)
            R_MulAdd(p, cl_decals_bias.value, r_surface.normals.data + e[c] * 3, corners[c]);
    }
    float points[DECAL_CLIP_MAXPOINTS * 3];
    int numpoints = 0;
    R_Decal_ClipAgainstFrame(frame, corners, points, &numpoints);
    if (numpoints < 3)
        return;
    // For an animated model the clipping served only as an overlap test, since a clipped piece
    // could not be rebuilt from the moving triangle's vertices.
    if (animated) {
        // The whole triangle, unbiased, so the decal can follow it.
        numpoints = 3;
        for (int c = 0; c < 3; c++)
            std::memcpy(points + c * 3, r_surface.positions.data + e[c] * 3, sizeof(float) * 3);
    }
    float texcoords[DECAL_CLIP_MAXPOINTS][2], colors[DECAL_CLIP_MAXPOINTS][4];
    for (int i = 0; i < numpoints; i++)
        R_Decal_ShadePoint(frame, points + i * 3, texcoords[i], colors[i]);
    auto sequence = unsigned(frame->splat->sequence);
    if (animated) {
        R_DecalSystem_AddDecal(ds, points, points + 3, points + 6, texcoords[0], texcoords[1], texcoords[2],
                               colors[0], colors[1], colors[2], triangleindex, surfaceindex, sequence);
        return;
    }
    // Splits the convex polygon into a fan around point 0: five points give 0-1-2, 0-2-3 and
    // 0-3-4. The triangle index -1 marks these decals as fixed in entity space, which also enables
    // culling by their plane.
    for (int k = 1; k + 1 < numpoints; k++)
        R_DecalSystem_AddDecal(ds, points, points + k * 3, points + (k + 1) * 3, texcoords[0], texcoords[k],
                               texcoords[k + 1], colors[0], colors[k], colors[k + 1], -1, surfaceindex, sequence);
}

void R_DecalSystem_ProjectOntoEntity(render_entity_t *ent, const decal_splat_t *splat)
{
    decal_system_t *ds = &ent->decals;
    model_t *model = ent->model;
    // An entity that cannot take this mark also loses those it already has.
    if (!model || !ent->keeps_decals || !R_Decal_EntityKeepsDecals(ent) ||
        (ent->render_flags & ENTFLAG_NODEPTHTEST) || (!R_Decal_IsMapModel(model) && !cl_decals_models.integer)) {
        R_DecalSystem_Clear(ds);
        return;
    }
    if (ds->model != model) {
        // Clearing wipes the model pointer, so the new one is stored afterwards; otherwise
        // R_Decal_HasDecalsToKeep would see a mismatch and drop the decals.
        R_DecalSystem_Clear(ds);
        ds->model = model;
    }
    // Requests normals for the bias in R_DecalSystem_ClipTriangle and has to come before any
    // triangle is gathered, as the clipping reads r_surface.
    R_SurfState_ActivateModelEntity(ent, true, false, false);

    decal_frame_t frame;
    frame.splat = splat;
    vec3_t localorigin, localnormal;
    Mat4_TransformPoint(&ent->world_to_model, splat->origin, localorigin);
    Mat4_TransformDirection(&ent->world_to_model, splat->normal, localnormal);
    Vec3_Normalize(localnormal);
    // The inverse matrix carries the inverse scale: on an entity drawn at twice its size, a splat
    // of 16 world units becomes 8 units in the model's space.
    float localsize = splat->size * Mat4_GetScale(&ent->world_to_model);
    R_Decal_BuildFrame(&frame, localorigin, localnormal, localsize);

    vec3_t mins, maxs;
    for (int k = 0; k < 3; k++) {
        mins[k] = localorigin[k] - localsize;
        maxs[k] = localorigin[k] + localsize;
    }
    R_Decal_GatherTriangles(ds, &frame, model, mins, maxs);
}

void R_DecalSystem_AgeEntity(render_entity_t *ent)
{
    decal_system_t *ds = &ent->decals;
    if (!R_Decal_HasDecalsToKeep(ent))
        return;
    unsigned int killsequence = R_Decal_KillSequence();
    float lifelimit = cl_decals_time.value + cl_decals_fadetime.value;
    double time = r_refdef.scene.time;
    // A last update time of zero means no time has been recorded yet, so fresh decals do not age
    // by the whole scene time at once.
    auto elapsed = float(ds->last_update_time ? time - ds->last_update_time : 0);
    ds->last_update_time = time;
    for (int i = 0; i < ds->num_decals; i++) {
        decal_triangle_t &decal = ds->decals[i];
        if (!R_Decal_IsLive(decal))
            continue;
        decal.lived += elapsed;
        if (decal.sequence < killsequence || decal.lived >= lifelimit) {
            decal = {};
            // Keeps free_decal at the lowest hole, the starting point R_Decal_CloseHoles relies
            // on.
            ds->free_decal = std::min(ds->free_decal, i);
        }
    }
    R_Decal_CloseHoles(ds);
    // Once the last decal is gone the arrays are released, not kept for later splats.
    if (!ds->num_decals)
        R_DecalSystem_Clear(ds);
}

void R_DecalSystem_ApplyQueuedSplats()
{
    // Aging runs before the new splats are applied, so a decal starts with an age of 0 and is not
    // aged in the call that creates it.
    R_Decal_AddScenePass(R_DecalSystem_AgeEntity);
    render_entity_t *world = r_refdef.scene.world_entity;
    for (int s = 0; s < r_decal_splats.count; s++) {
        // If the system was switched off after splats were queued, they are passed over but still
        // discarded by the reset below.
        if (!cl_decals_newsystem.integer)
            continue;
        const decal_splat_t *splat = &r_decal_splats.splats[s];
        vec3_t mins, maxs;
        for (int k = 0; k < 3; k++) {
            mins[k] = splat->origin[k] - splat->size;
            maxs[k] = splat->origin[k] + splat->size;
        }
        // The world is tried for each splat without a bounds test; the other entities must touch
        // the splat's box first.
        if (world)
            R_DecalSystem_ProjectOntoEntity(world, splat);
        for (int i = 0; i < r_refdef.scene.entity_count; i++) {
            render_entity_t *ent = r_refdef.scene.entity_list[i];
            if (R_Decal_BoxesTouch(ent->bounds_min, ent->bounds_max, mins, maxs))
                R_DecalSystem_ProjectOntoEntity(ent, splat);
        }
    }
    r_decal_splats.count = 0;
    int total = world ? world->decals.num_decals : 0;
    for (int i = 0; i < r_refdef.scene.entity_count; i++)
        total += r_refdef.scene.entity_list[i]->decals.num_decals;
    r_refdef.counters[R_COUNTER_TOTALDECALS] += total;
}

void R_DecalSystem_DrawEntity(render_entity_t *ent)
{
    decal_system_t *ds = &ent->decals;
    if (!R_Decal_HasDecalsToKeep(ent))
        return;
    // Decals that follow an animated triangle read the positions set up here, so activation
    // precedes the loop. Normals are not needed for drawing.
    R_SurfState_ActivateModelEntity(ent, false, false, false);
    ds->last_update_time = r_refdef.scene.time;
    int drawn = 0;
    for (int i = 0; i < ds->num_decals; i++) {
        const decal_triangle_t &decal = ds->decals[i];
        if (!R_Decal_IsLive(decal) || R_Decal_IsCulled(ent, decal))
            continue;
        // Advancing the slot only for accepted decals packs them from the start of the arrays, as
        // the identity index list requires.
        R_Decal_AppendForDrawing(ds, decal, drawn++, R_Decal_FadeFactor(decal));
    }
    if (drawn)
        R_Decal_DrawArrays(ent, ds, drawn);
}

void R_DecalSystem_DrawVisible()
{
    if (r_showsurfaces.integer)
        return;
    if (r_refdef.scene.world_entity)
        R_DecalSystem_DrawEntity(r_refdef.scene.world_entity);
    // The visibility array has its own capacity, so the loop stops there even if the scene holds
    // more entities.
    for (int i = 0; i < r_refdef.scene.entity_count && i < r_refdef.vis_entity_capacity; i++) {
        render_entity_t *ent = r_refdef.scene.entity_list[i];
        if (r_refdef.entity_visible[i] && ent->decals.num_decals)
            R_DecalSystem_DrawEntity(ent);
    }
}
