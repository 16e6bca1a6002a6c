// r_shadow_compile.cpp - static light compilation: the world's lit leaves,
// surfaces and triangles kept in one block, the world's shadow built once
// through the model's compile operations; and a light's caster culling planes.
#include "render/r_shadow_compile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_brush.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_shadow.h"
#include "render/r_shadow_sidemask.h"
#include "render/r_vec3.h"

namespace {

// A point this far behind a plane is behind it; closer counts as on it.
constexpr float R_SHADOW_BEHIND = -0.03125f;

int R_RTLight_BitBytes(std::int64_t bits)
{
    return int((bits + 7) / 8);
}

template <typename T>
unsigned char *R_RTLight_CopyPart(unsigned char *at, const T *from, std::size_t count)
{
    if (count)
        std::memcpy(at, from, count * sizeof(T));
    return at + count * sizeof(T);
}

// The five lists in one block, in the order surface list, leaf list, leaf
// bits, shadow-triangle bits, light-triangle bits.
void R_RTLight_StoreLists(rt_light_t *l, const model_t *world, int numleafs, int numsurfaces)
{
    const std::int64_t shadowtris =
        world->brush.shadowmesh ? world->brush.shadowmesh->numtriangles : world->surfmesh.num_triangles;
    l->static_numleafs = numleafs;
    l->static_numsurfaces = numsurfaces;
    l->static_numleafpvsbytes = R_RTLight_BitBytes(world->brush.num_leafs);
    l->static_numshadowtrispvsbytes = R_RTLight_BitBytes(shadowtris);
    l->static_numlighttrispvsbytes = R_RTLight_BitBytes(world->surfmesh.num_triangles);
    const std::size_t size = (std::size_t(numsurfaces) + std::size_t(numleafs)) * sizeof(int) +
                             std::size_t(l->static_numleafpvsbytes) + std::size_t(l->static_numshadowtrispvsbytes) +
                             std::size_t(l->static_numlighttrispvsbytes);
    if (!size)
        return;
    auto *block = static_cast<unsigned char *>(Mem_Alloc(r_main_mempool, nullptr, size));
    l->static_surfacelist = reinterpret_cast<int *>(block);
    unsigned char *at = R_RTLight_CopyPart(block, r_shadow.scratch_surfacelist, std::size_t(numsurfaces));
    l->static_leaflist = reinterpret_cast<int *>(at);
    at = R_RTLight_CopyPart(at, r_shadow.scratch_leaflist, std::size_t(numleafs));
    l->static_leafpvs = at;
    at = R_RTLight_CopyPart(at, r_shadow.scratch_leafpvs, std::size_t(l->static_numleafpvsbytes));
    l->static_shadowtrispvs = at;
    at = R_RTLight_CopyPart(at, r_shadow.scratch_shadowtrispvs, std::size_t(l->static_numshadowtrispvsbytes));
    l->static_lighttrispvs = at;
    R_RTLight_CopyPart(at, r_shadow.scratch_lighttrispvs, std::size_t(l->static_numlighttrispvsbytes));
}

// The world's part: what the light reaches, then its shadow built by the
// model while the light is the compiling one. Scratch frame data is given back.
void R_RTLight_CompileWorld(rt_light_t *l, model_t *world)
{
    render_entity_t *ent = r_scene.world_entity;
    R_Shadow_GrowWorldScratch(world);
    r_shadow_compilingrtlight = l;
    R_FrameData_MarkPosition();
    int numleafs = 0, numsurfaces = 0;
    world->GetLightInfo(ent, l->shadoworigin, l->radius, l->cullmins, l->cullmaxs, r_shadow.scratch_leaflist,
                        r_shadow.scratch_leafpvs, &numleafs, r_shadow.scratch_surfacelist,
                        r_shadow.scratch_surfacepvs, &numsurfaces, r_shadow.scratch_shadowtrispvs,
                        r_shadow.scratch_lighttrispvs, r_shadow.scratch_visitingleafpvs, 0, nullptr, !l->shadow);
    R_FrameData_RewindToMark();
    R_RTLight_StoreLists(l, world, numleafs, numsurfaces);
    R_FrameData_MarkPosition();
    const mod_compileshadow_t compile = l->shadowmode == 1 ? world->CompileShadowMap : world->CompileShadowVolume;
    if (compile && l->shadow)
        compile(ent, l->shadoworigin, nullptr, l->radius, numsurfaces, r_shadow.scratch_surfacelist);
    R_FrameData_RewindToMark();
    r_shadow_compilingrtlight = nullptr;
}

int R_RTLight_CountBits(const unsigned char *bits, int bytes)
{
    int count = 0;
    for (int i = 0; i < bytes; ++i)
        count += std::popcount(bits[i]);
    return count;
}

int R_RTLight_ChainTriangles(const shadowmesh_t *mesh)
{
    int count = 0;
    for (; mesh; mesh = mesh->next)
        count += mesh->numtriangles;
    return count;
}

void R_RTLight_ReportCompiled(const rt_light_t *l)
{
    if (!developer_extra.integer)
        return;
    Con_DevPrintf("static light built: %f %f %f : %f %f %f box, %i light triangles, %i shadow triangles, %i zpass/%i "
                  "zfail compiled shadow volume triangles\n",
                  double(l->cullmins[0]), double(l->cullmins[1]), double(l->cullmins[2]), double(l->cullmaxs[0]),
                  double(l->cullmaxs[1]), double(l->cullmaxs[2]),
                  R_RTLight_CountBits(l->static_lighttrispvs, l->static_numlighttrispvsbytes),
                  R_RTLight_CountBits(l->static_shadowtrispvs, l->static_numshadowtrispvsbytes),
                  R_RTLight_ChainTriangles(l->static_meshchain_shadow_zpass),
                  R_RTLight_ChainTriangles(l->static_meshchain_shadow_zfail));
}

// Signed distance, the axial planes by their coordinate.
float R_Shadow_PlaneDistance(const plane_t &p, const float point[3])
{
    return p.type < PLANE_NONAXIAL ? point[p.type] - p.dist : R_Dot(p.normal, point) - p.dist;
}

bool R_Shadow_Behind(const plane_t &p, const float point[3])
{
    return R_Shadow_PlaneDistance(p, point) < R_SHADOW_BEHIND;
}

void R_Shadow_AppendCullingPlane(rt_light_t *l, const plane_t &p)
{
    l->cached_frustumplanes[l->cached_numfrustumplanes++] = p;
}

// A corner other than skip lies behind the plane normal . p = dist.
bool R_Shadow_CornerBehind(const render_view_t &view, int skip, const float normal[3], float dist)
{
    for (int j = 0; j < 4; ++j)
        if (j != skip && R_Dot(normal, view.corners[j]) - dist < R_SHADOW_BEHIND)
            return true;
    return false;
}

// The plane through the eye, the corner's edge and the light, facing the
// other corners; false when the corners lie on both sides of it.
bool R_Shadow_CornerPlane(const render_view_t &view, int i, const float origin[3], plane_t *out)
{
    const float *c = view.corners[i];
    float toeye[3], tolight[3], n[3];
    for (int k = 0; k < 3; ++k) {
        toeye[k] = view.eye[k] - c[k];
        tolight[k] = origin[k] - c[k];
    }
    R_Cross(toeye, tolight, n);
    const float length = std::sqrt(R_Dot(n, n));
    if (length != 0)
        for (float &component : n)
            component /= length;
    float dist = R_Dot(n, view.eye);
    if (R_Shadow_CornerBehind(view, i, n, dist)) {
        for (float &component : n)
            component = -component;
        dist = -dist;
        if (R_Shadow_CornerBehind(view, i, n, dist))
            return false;
    }
    *out = plane_t{};
    std::copy_n(n, 3, out->normal);
    out->dist = dist;
    Plane_SetTypeAndSignbits(out);
    return true;
}

}  // namespace

void R_RTLight_Compile(rt_light_t *rtlight)
{
    // Emptied first: a light compiled again would otherwise keep its old
    // block and add to its old meshes.
    R_RTLight_FreeCompiled(rtlight);
    rtlight->compiled = 1;
    rtlight->shadowmode = rtlight->shadow ? r_shadow.shadowmode : -1;
    rtlight->static_shadowmap_receivers = rtlight->static_shadowmap_casters = R_SHADOW_ALLSIDES;
    for (int k = 0; k < 3; ++k) {
        rtlight->cullmins[k] = rtlight->shadoworigin[k] - rtlight->radius;
        rtlight->cullmaxs[k] = rtlight->shadoworigin[k] + rtlight->radius;
    }
    if (model_t *world = r_scene.world_model; world && world->GetLightInfo)
        R_RTLight_CompileWorld(rtlight, world);
    R_RTLight_ReportCompiled(rtlight);
}

void R_Shadow_ComputeCasterCullingPlanes(rt_light_t *rtlight)
{
    rtlight->cached_numfrustumplanes = 0;
    if (r_trippy.integer)
        return;
    const render_view_t &view = r_refdef.view;
    const float *origin = rtlight->shadoworigin;
    if (!view.perspective) {
        // Parallel rays: a light outside the box can throw shadows anywhere in it.
        for (int i = 0; i < 4; ++i)
            if (R_Shadow_Behind(view.planes[i], origin))
                return;
        for (int i = 0; i < 4; ++i)
            R_Shadow_AppendCullingPlane(rtlight, view.planes[i]);
        return;
    }
    for (int i = 0; i < 4; ++i)
        if (!R_Shadow_Behind(view.planes[i], origin))
            R_Shadow_AppendCullingPlane(rtlight, view.planes[i]);
    if (rtlight->cached_numfrustumplanes == 4)
        return;
    // The light outside: the silhouette edges of the frustum seen from it.
    for (int i = 0; i < 4 && rtlight->cached_numfrustumplanes < 5; ++i) {
        plane_t plane;
        if (R_Shadow_CornerPlane(view, i, origin, &plane))
            R_Shadow_AppendCullingPlane(rtlight, plane);
    }
}
